#pragma once
// The message envelope: one JSON object per WebSocket data message.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "endpoint/json/value.hpp"

namespace switchboard {

struct Envelope {
  // A constructor, not aggregate initialisation: g++ 12 miscompiles
  // braced aggregate temporaries passed by value into coroutines.
  Envelope() = default;
  Envelope(std::string mtype, std::int64_t network_id, json::Value content)
      : type(std::move(mtype)), id(network_id), payload(std::move(content)) {}

  std::string type;
  std::int64_t id = 0;  // a network id; 0 means none
  json::Value payload;
};

enum class DecodeFailure {
  none,
  not_an_envelope,  // not exactly one JSON object or null, or a reading error
  wrong_type,       // "id" present but not a number, or "mtype" present but not a string
};

struct DecodeResult {
  Envelope msg;
  DecodeFailure failure = DecodeFailure::none;
  std::string error;  // the reader's error text when failure != none
};

// Decodes the bytes of one received data message (text and binary alike).
// The payload keeps the reader's canonical text of the value: about the size
// of the received text (escapes may make it up to six times larger).
DecodeResult DecodeWSMsg(std::string_view bytes, std::size_t max_depth = Limits{}.max_json_depth);

// Appends the JSON text of `msg` to `out`. Never fails.
void AppendWSMsg(const Envelope& msg, std::string& out);
// Appends what AppendWSMsg writes before the payload's text; after the
// payload (`msg.payload.json()`) only a closing '}' follows. Lets a writer
// send a large payload from where it lies instead of copying it.
void AppendWSMsgHead(const Envelope& msg, std::string& out);
std::string EncodeWSMsg(const Envelope& msg);

// The number of bytes AppendWSMsg writes for `msg`, for byte budgets:
// exact, and without writing anything (it reads only the type's text).
std::size_t EncodedSize(const Envelope& msg);

}  // namespace switchboard
