#ifndef FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCEPTION_H_
#define FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCEPTION_H_

#include <string_view>

#include "common/error.h"

namespace rabbitmq {

// The AMQP reply code of a refused login or virtual host.
inline constexpr int kAccessRefused = 403;

// The kind of an error with the AMQP reply code `code`: 403 account
// refused, 404 not found, 320, 405, 504, 506 and 541 unavailable, the other
// codes AMQP 0-9-1 names invalid, anything else unknown.
common::ErrorCode ReplyCodeKind(int code);

// An error that carries an AMQP reply code, shown as
// "Exception (<code>) Reason: <reason in double quotes>", of the code's kind.
common::Error Exception(int code, std::string_view reason);

// The error of any operation on a channel or connection that is closed:
// Exception (504) Reason: "channel/connection is not open".
common::Error NotOpen();

}  // namespace rabbitmq

#endif  // FITSWEEP_INFRASTRUCTURE_RABBITMQ_EXCEPTION_H_
