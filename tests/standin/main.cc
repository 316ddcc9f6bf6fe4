// A local stand-in for an OpenAI-style chat-completions service, for the
// demo: POST <base>/chat/completions answers with a verdict computed from
// the request's CV and description.
//
//   chat-standin [--port N] [--record FILE] [--model NAME] [--cost X]
//
// Prints the port it listens on as the first line of standard output and
// serves until it is killed. --record appends every request body to FILE,
// one per line. --model NAME makes GET <base>/models list that one model
// (by default it lists "test/model"), so that `fitsweep --check` finds the
// model it is given. --cost adds "cost": X to each reply's usage, as
// OpenRouter reports it.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/chat_server.h"
#include "tests/standin/chat_standin.h"

int main(int argc, char** argv) {
  fitsweep_testing::ChatServerOptions options;
  std::string record, model, cost;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") options.port = std::stoi(argv[i + 1]);
    if (flag == "--record") record = argv[i + 1];
    if (flag == "--model") model = argv[i + 1];
    if (flag == "--cost") cost = argv[i + 1];
  }

  std::mutex mu;
  fitsweep_testing::ChatServer server(
      [&](const fitsweep_testing::HttpRequest& request) {
        if (!record.empty()) {
          std::lock_guard<std::mutex> lock(mu);
          std::ofstream(record, std::ios::app) << request.body << "\n";
        }
        fitsweep_testing::HttpReply reply = standin::Answer(request);
        if (!cost.empty() && reply.status == 200) {
          auto body = nlohmann::json::parse(reply.body);
          body["usage"]["cost"] = std::stod(cost);
          reply.body = body.dump();
        }
        return reply;
      },
      options);
  if (!model.empty()) {
    const nlohmann::json models = {{"data", {{{"id", model}, {"object", "model"}}}},
                                   {"object", "list"}};
    server.SetModels(200, models.dump());
  }
  std::cout << server.port() << std::endl;
  for (;;) pause();
}
