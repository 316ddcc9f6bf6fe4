// Placeholder until the env-file reader lands: no file loads.
#include "infrastructure/envfile.h"

namespace infrastructure {

bool LoadEnvFile(const std::string&) { return false; }

}  // namespace infrastructure
