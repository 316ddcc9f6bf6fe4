/*
 * Turns a message into its JSON body, writing JobID under the key jobID.
 */
#include "infrastructure/rabbitmq/message.h"

#include "common/json_writer.h"

namespace rabbitmq {

std::string Marshal(const CvAnalyzeMessage& message) {
  common::json::Writer w;
  w.BeginObject().Key("jobID").Int(message.JobID).EndObject();
  return w.Take();
}

}  // namespace rabbitmq
