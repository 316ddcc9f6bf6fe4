#ifndef FITSWEEP_INFRASTRUCTURE_RESPONSE_FORMAT_H_
#define FITSWEEP_INFRASTRUCTURE_RESPONSE_FORMAT_H_

namespace infrastructure {

// How the chat request asks for the verdict's form (FITSWEEP_RESPONSE_FORMAT). A
// setting, so it lives with the settings; the chat service reads it.
enum class ResponseFormat {
  kNone,        // nothing beyond the prompt: the request carries no response_format
  kJSONObject,  // {"type":"json_object"}: any JSON object
  kJSONSchema,  // {"type":"json_schema",...}: the verdict's own schema, strict
};

}  // namespace infrastructure

#endif  // FITSWEEP_INFRASTRUCTURE_RESPONSE_FORMAT_H_
