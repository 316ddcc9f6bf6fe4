#ifndef FITSWEEP_INFRASTRUCTURE_ENVFILE_H_
#define FITSWEEP_INFRASTRUCTURE_ENVFILE_H_

#include <string>

namespace infrastructure {

// Loads the env file at `path` (relative to the working directory) into the
// process environment; the format is ParseEnv's (envparse.h). A variable the
// environment already holds, even as the empty string, is never overwritten,
// and pairs no environment can hold (empty name, NUL byte in the value) are
// skipped. Returns false, applying nothing, when the file can't be read or
// is malformed. Then, when the file exists and `skipped` is given,
// `*skipped` says why it was not applied: "<path> line <n>: <reason>" for a
// malformed file (EnvFormatError), the read error, which names the path,
// otherwise.
bool LoadEnvFile(const std::string& path, std::string* skipped = nullptr);

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_ENVFILE_H_
