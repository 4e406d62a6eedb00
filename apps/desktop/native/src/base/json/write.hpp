#pragma once
// Compact JSON writing, member by member, into a growing text buffer. Records written this
// way keep their declaration order (event payloads, command answers); values built in the
// JSON value model keep ascending key order instead.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvera {

// Appends `text` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r for
// those controls, \u00XX for the other controls below U+0020, everything else as its UTF-8
// bytes (solidus and U+007F unescaped). Bytes that are not UTF-8 become U+FFFD so the output
// is always valid JSON.
void json_write_string(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same 32-bit value, in plain notation from 1e-5
// up to below 1e13 with ".0" kept on whole numbers (1.0, 0.6, 100000.0), else with an
// exponent (1e20, 1.5e-7); "null" for NaN and infinities.
std::string f32_to_json_text(float value);
void json_write_f32(std::string& out, float value);

void json_write_bool(std::string& out, bool value);
void json_write_u64(std::string& out, std::uint64_t value);
void json_write_i64(std::string& out, std::int64_t value);

// The key of the next member of an open compact object; its value follows. `any` tells
// whether a member was written before (a comma is needed) and is set afterwards.
void json_field_key(std::string& out, bool& any, std::string_view key);

// One member of an open compact object: `any` tells whether a member was written before
// (a comma is needed) and is set afterwards.
void json_field_bool(std::string& out, bool& any, std::string_view key, bool value);
void json_field_f32(std::string& out, bool& any, std::string_view key, float value);
// A list of texts as an array of JSON strings.
void json_field_str(std::string& out, bool& any, std::string_view key,
                    std::span<const std::string> values);
// Counters and other integers.
void json_field_u64(std::string& out, bool& any, std::string_view key, std::uint64_t value);
void json_field_i64(std::string& out, bool& any, std::string_view key, std::int64_t value);
// A single text.
void json_field_text(std::string& out, bool& any, std::string_view key, std::string_view value);
// A value that is already JSON text (nested records, arrays, null).
void json_field_raw(std::string& out, bool& any, std::string_view key, std::string_view json);

}  // namespace tolvera
