#ifndef FITSWEEP_COMMON_JSON_WRITER_H_
#define FITSWEEP_COMMON_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

// Appends `s` to `out` as a JSON string in double quotes. LF, CR, tab,
// backspace and form feed take their two-character escapes, other control
// characters \u00XX with lower-case hex; "<", ">", "&", U+2028 and U+2029 are
// written as six-character escapes so the text is safe inside HTML; every byte
// that is not part of valid UTF-8 becomes \ufffd. Never fails.
void AppendString(std::string& out, std::string_view s);

// Builds compact JSON (no white space, no trailing newline) token by token.
// The caller writes members in the order it wants them to appear; commas and
// colons are placed automatically.
//
//   Writer w;
//   w.BeginObject().Key("jobID").Int(42).EndObject();
//   w.Str() == R"({"jobID":42})"
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  // Writes `json`, which must be one encoded JSON value, as it is.
  Writer& Raw(std::string_view json);
  // The shortest decimal form that reads back as `value`; null when it is
  // not finite, which JSON can't write.
  Writer& Double(double value);
  Writer& Null();

  // Makes room for `bytes` of output in one allocation, so that a writer
  // whose size the caller can estimate doesn't regrow (and briefly hold two
  // copies of) its text as it fills.
  Writer& Reserve(std::size_t bytes);

  const std::string& Str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  // One entry per open object or array: whether it holds a value yet.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace common::json

#endif  // FITSWEEP_COMMON_JSON_WRITER_H_
