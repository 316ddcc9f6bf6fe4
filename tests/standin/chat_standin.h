#ifndef FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_
#define FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_

#include "testing/chat_server.h"

namespace standin {

// Answers a chat-completions request the way a language model asked for a
// job-fit verdict would: the score is the share of the description's words
// that the CV also holds, shifted by up to 15 either way by the request's
// model (each model its own shift, the same on every run; none for
// "test/model"), and the recommendation follows from it. A handler of the
// recording chat server.
//
// A description can steer the answer, for tests and demos:
//   [standin:refuse]   a 401 refusal with an error object
//   [standin:status=N] status N with the error object
//                      {"code":N,"message":"Refused with status N"}
//   [standin:fence]    the verdict wrapped in a Markdown code fence
//   [standin:score=N]  the verdict with confidence_score N
//   [standin:null]     the content is the JSON literal null
//   [standin:prose]    the content is a sentence instead of a JSON verdict
//   [standin:html502]  a 502 HTML error page, as a proxy in front of the
//                      service sends when the service is down
//   [standin:reset]    the connection is reset once the request is in,
//                      before any reply
//   [standin:cut]      the status line, the headers and half of the body are
//                      sent, then the connection is closed
//   [standin:hold]     the reply waits for the server's Release()
fitsweep_testing::HttpReply Answer(const fitsweep_testing::HttpRequest& request);

}  // namespace standin

#endif  // FITSWEEP_TESTS_STANDIN_CHAT_STANDIN_H_
