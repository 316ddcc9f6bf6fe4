#include "testing/broker.h"

#include <unistd.h>

#include "testing/env.h"
#include "testing/process.h"

namespace fitsweep_testing {
namespace {

// The value of `name` in the "export NAME='value'" lines of
// scripts/test-rabbitmq start.
std::string Exported(const std::string& exports, const std::string& name) {
  const std::string key = "export " + name + "='";
  const std::size_t at = exports.find(key);
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size();
  return exports.substr(from, exports.find('\'', from) - from);
}

}  // namespace

common::Result<std::unique_ptr<OwnNode>> OwnNode::Start() {
  auto exports = RunShell(ShellQuote(FITSWEEP_TEST_RABBITMQ_SCRIPT) + " start");
  if (!exports) return common::Fail(exports.error());
  std::string dir = Exported(*exports, "FITSWEEP_RABBITMQ_DIR");
  std::string url = Exported(*exports, "FITSWEEP_TEST_AMQP_URL");
  if (dir.empty() || url.empty()) return common::Fail("no node: " + *exports);
  return std::unique_ptr<OwnNode>(new OwnNode(std::move(dir), std::move(url)));
}

OwnNode::~OwnNode() { (void)Stop(); }

common::Status OwnNode::Stop() {
  if (dir_.empty()) return {};
  auto out = RunShell("FITSWEEP_RABBITMQ_DIR=" + ShellQuote(dir_) + " " +
                      ShellQuote(FITSWEEP_TEST_RABBITMQ_SCRIPT) + " stop");
  dir_.clear();
  if (!out) return common::Fail(out.error());
  return {};
}

common::Result<std::string> OwnNode::Ctl(const std::string& args) const {
  return RunShell("FITSWEEP_RABBITMQ_DIR=" + ShellQuote(dir_) + " " +
                  ShellQuote(FITSWEEP_TEST_RABBITMQ_SCRIPT) + " ctl " + args + " 2>&1");
}

common::Result<std::string> Ctl(const std::string& args) {
  auto ctl = RequiredEnv("FITSWEEP_TEST_RABBITMQCTL");
  if (!ctl) return common::Fail(ctl.error());
  return RunShell(*ctl + " " + args + " 2>&1");
}

common::Result<std::unique_ptr<ScratchVhost>> ScratchVhost::Create(const std::string& tag) {
  std::unique_ptr<ScratchVhost> vhost(
      new ScratchVhost("fitsweep-" + tag + "-" + std::to_string(::getpid())));
  if (auto out = Ctl("add_vhost " + vhost->name_); !out) return common::Fail(out.error());
  if (auto out = Ctl("set_permissions -p " + vhost->name_ + " guest '.*' '.*' '.*'"); !out) {
    return common::Fail(out.error());
  }
  return vhost;
}

ScratchVhost::~ScratchVhost() { (void)Ctl("delete_vhost " + name_); }

}  // namespace fitsweep_testing
