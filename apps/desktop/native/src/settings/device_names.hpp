#pragma once
// Rules on device names, shared by device lookup, settings repair and the status code. Pure
// text rules: no device is looked at, so the settings layer can use them.

#include <string>
#include <string_view>

namespace tolvera {

// Trimmed, lower-cased, and without the "<digits>- " prefixes Windows puts before duplicate
// names (at the start and right after "(").
std::string normalize_device_name(std::string_view name);

// Repairs a UTF-8 name that was once read as Latin-1 ("Ã¡udio" -> "áudio"); anything else is
// returned unchanged.
std::string fix_double_encoded_name(std::string_view name);

// A virtual cable, mixer or one of the product's own virtual endpoints.
bool is_virtual_device_name(std::string_view name);
bool is_virtual_mic_name(std::string_view name);
bool is_virtual_playback_name(std::string_view name);
bool is_own_speaker_name(std::string_view name);

// The name trimmed and without a trailing " (VB-Audio Virtual Cable)" (ASCII case ignored),
// trimmed again.
std::string strip_cable_suffix(std::string_view name);

// The playback side of the virtual microphone: "CABLE Input" or "Tolvera Phone".
bool cable_playback_name_matches(std::string_view name);

// The call-capture reference to the application's own virtual speaker: the text, trimmed,
// equals "tolvera:speaker" ignoring ASCII case.
bool is_own_speaker_ref(std::string_view text);

}  // namespace tolvera
