#ifndef FITSWEEP_INTERNAL_SERVICES_RESPONSE_FORMAT_H_
#define FITSWEEP_INTERNAL_SERVICES_RESPONSE_FORMAT_H_

namespace services {

// How the chat request asks for the verdict's form (FITSWEEP_RESPONSE_FORMAT).
enum class ResponseFormat {
  kNone,        // nothing beyond the prompt: the request carries no response_format
  kJSONObject,  // {"type":"json_object"}: any JSON object
  kJSONSchema,  // {"type":"json_schema",...}: the verdict's own schema, strict
};

}  // namespace services

#endif  // FITSWEEP_INTERNAL_SERVICES_RESPONSE_FORMAT_H_
