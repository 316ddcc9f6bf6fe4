#ifndef FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_
#define FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_

#include <string>
#include <string_view>

namespace standin {

// The reply to one chat-completions request.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Answers a chat-completions request body the way a language model asked for
// a job-fit verdict would: the score is the share of the description's words
// that the CV also holds, and the recommendation follows from it.
//
// A description can steer the answer, for tests and demos:
//   [standin:refuse]   a 401 refusal with an error object
//   [standin:fence]    the verdict wrapped in a Markdown code fence
//   [standin:score=N]  the verdict with confidence_score N
//   [standin:null]     the content is the JSON literal null
//   [standin:html502]  a 502 HTML error page, as a proxy in front of the
//                      service sends when the service is down
Reply Answer(std::string_view requestBody);

}  // namespace standin

#endif  // FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_
