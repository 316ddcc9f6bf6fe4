// A local stand-in for an OpenAI-style chat-completions service, for the
// demo and the end-to-end tests: POST <base>/chat/completions answers with a
// verdict computed from the request's CV and description.
//
//   chat-standin [--port N] [--record FILE]
//
// Prints the port it listens on as the first line of standard output.
// --record appends every request body to FILE, one per line.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/standin/chat_standin.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string record;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") port = std::stoi(argv[i + 1]);
    if (flag == "--record") record = argv[i + 1];
  }

  httplib::Server server;
  std::mutex mu;
  server.Post(R"(/.*chat/completions)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!record.empty()) {
      std::lock_guard<std::mutex> lock(mu);
      std::ofstream(record, std::ios::app) << req.body << "\n";
    }
    const standin::Reply reply = standin::Answer(req.body);
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "chat-standin: cannot listen on port " << port << "\n";
    return 1;
  }
  std::cout << port << std::endl;
  server.listen_after_bind();
  return 0;
}
