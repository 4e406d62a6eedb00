#pragma once
// The tray's twenty texts: built-in Portuguese and English sets chosen by the desktop's
// interface language, or a record the pages send for the rest of the run.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/read.hpp"

namespace tolvera {
namespace json {
template <class T>
class Record;
}

struct TrayTexts {
  std::string on, off, show, settings, login, copyLink, createRoom, joinRoom, call, signOut,
      signOutTitle, signOutMessage, signOutOk, cancel, quit, tooltipOn, tooltipOff, tooltipSignIn,
      tooltipAlert, tooltipRoom;
  bool operator==(const TrayTexts&) const = default;
};

const json::Record<TrayTexts>& json_record(std::type_identity<TrayTexts>);

// Portuguese for a tag whose primary subtag is "pt" (any case), English for every other.
TrayTexts default_tray_texts(std::string_view language_tag);

// The pages' record, strictly: an object by key or an array in field order. Texts are kept
// exactly as sent; blank ones are replaced later, by merge_tray_texts.
std::expected<TrayTexts, std::string> read_tray_texts(const json::Value& value);

// Each field of `sent` unless it is empty or only white space, else that of `defaults`.
TrayTexts merge_tray_texts(const TrayTexts& sent, const TrayTexts& defaults);

}  // namespace tolvera
