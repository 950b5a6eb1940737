// The JSON line writer and base64.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/failure.h"
#include "app/json.h"

namespace capture {
namespace {

// Compares the exact text that Json::write and base64 produce, including the CaptureError thrown
// for values JSON cannot hold.
TEST(Json, Strings) {
  // The explicit lengths matter for "nul\0x": built from the bare literal, the string would end at
  // the zero byte. Control characters are escaped, while DEL and valid UTF-8 pass through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a/b", "\"a\\/b\""},
      {"q\"b\\s", "\"q\\\"b\\\\s\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Json(in).write(), want);
}

TEST(Json, RejectsMalformedUtf8AndNonFinite) {
  // The first three are a lead byte cut short, a lead byte followed by an ordinary character, and
  // a continuation byte with no lead.
  const std::string bad[] = {"\xC3", "\xC3(", "\x80", "\xED\xA0\x80" /* surrogate */,
                             "\xC0\xAF" /* overlong */, "\xF4\x90\x80\x80" /* > U+10FFFF */};
  for (const auto& s : bad) {
    try {
      Json(s).write();
      ADD_FAILURE() << "accepted";
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), kJsonWriterError);
    }
  }
  EXPECT_THROW(Json(std::numeric_limits<double>::quiet_NaN()).write(), CaptureError);
  EXPECT_THROW(Json(std::numeric_limits<double>::infinity()).write(), CaptureError);
}

TEST(Json, NumbersAndStructure) {
  EXPECT_EQ(Json(0.0).write(), "0");
  EXPECT_EQ(Json(-0.0).write(), "0");
  EXPECT_EQ(Json(0.5).write(), "0.5");
  EXPECT_EQ(Json(double(0.9f)).write(), "0.8999999761581421");
  EXPECT_EQ(Json(int64_t(-12)).write(), "-12");
  EXPECT_EQ(Json(1e-7).write(), "1e-07");
  // Keys come out in byte order whatever the order given, so upper-case "B" precedes "engine".
  const Json doc = Json::Object{
      {"width", 3}, {"engine", "e"}, {"lines", Json::Array{}}, {"B", Json::Array{1, 2.5}}};
  EXPECT_EQ(doc.write(), "{\"B\":[1,2.5],\"engine\":\"e\",\"lines\":[],\"width\":3}");
  EXPECT_EQ(Json(Json::Object{}).write(), "{}");
}

TEST(Base64, Rfc4648Vectors) {
  // The last row uses the standard alphabet's "/" for value 63: bytes FF FE FD split into 63, 63,
  // 59, 61.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64(std::vector<uint8_t>(in.begin(), in.end())), want);
  }
}

}  // namespace
}  // namespace capture
