#ifndef FITSWEEP_TESTING_BROKER_H_
#define FITSWEEP_TESTING_BROKER_H_

// The throwaway RabbitMQ nodes that scripts/test-rabbitmq starts: the
// shared node's rabbitmqctl and scratch virtual hosts on it, and nodes of a
// test's own.

#include <memory>
#include <string>

#include "common/error.h"

namespace fitsweep_testing {

// A RabbitMQ node of the test's own, for faults that must not reach the
// shared node; stopped and removed when the object goes.
class OwnNode {
 public:
  // Starts one with scripts/test-rabbitmq start.
  static common::Result<std::unique_ptr<OwnNode>> Start();
  ~OwnNode();
  OwnNode(const OwnNode&) = delete;
  OwnNode& operator=(const OwnNode&) = delete;

  // amqp://guest:guest@127.0.0.1:<port>/
  const std::string& url() const { return url_; }

  // Runs rabbitmqctl `args` against this node, as Ctl does for the shared
  // one.
  common::Result<std::string> Ctl(const std::string& args) const;

  // Stops the node and removes its folder; its connections end. Later
  // calls do nothing.
  common::Status Stop();

 private:
  OwnNode(std::string dir, std::string url) : dir_(std::move(dir)), url_(std::move(url)) {}
  std::string dir_;  // the node's folder; empty once stopped
  std::string url_;
};

// Runs rabbitmqctl `args` against the shared node and returns its output
// (standard error included). Fails when it exits non-zero.
common::Result<std::string> Ctl(const std::string& args);

// A virtual host of one test on the shared node, open to guest; deleted
// when the object goes.
class ScratchVhost {
 public:
  // "fitsweep-<tag>-<pid>".
  static common::Result<std::unique_ptr<ScratchVhost>> Create(const std::string& tag);
  ~ScratchVhost();
  ScratchVhost(const ScratchVhost&) = delete;
  ScratchVhost& operator=(const ScratchVhost&) = delete;

  const std::string& name() const { return name_; }

 private:
  explicit ScratchVhost(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace fitsweep_testing

#endif  // FITSWEEP_TESTING_BROKER_H_
