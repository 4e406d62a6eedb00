#include "shell/tray_texts.hpp"

#include <array>

#include "base/json/record.hpp"
#include "base/text.hpp"

namespace tolvera {

const json::Record<TrayTexts>& json_record(std::type_identity<TrayTexts>) {
  using T = TrayTexts;
  static const json::Record<TrayTexts> record{
      "TrayTexts",
      json::field("on", &T::on).required(),
      json::field("off", &T::off).required(),
      json::field("show", &T::show).required(),
      json::field("settings", &T::settings).required(),
      json::field("login", &T::login).required(),
      json::field("copyLink", &T::copyLink).required(),
      json::field("createRoom", &T::createRoom).required(),
      json::field("joinRoom", &T::joinRoom),
      json::field("call", &T::call),
      json::field("signOut", &T::signOut).required(),
      json::field("signOutTitle", &T::signOutTitle).required(),
      json::field("signOutMessage", &T::signOutMessage).required(),
      json::field("signOutOk", &T::signOutOk).required(),
      json::field("cancel", &T::cancel).required(),
      json::field("quit", &T::quit).required(),
      json::field("tooltipOn", &T::tooltipOn).required(),
      json::field("tooltipOff", &T::tooltipOff).required(),
      json::field("tooltipSignIn", &T::tooltipSignIn).required(),
      json::field("tooltipAlert", &T::tooltipAlert).required(),
      json::field("tooltipRoom", &T::tooltipRoom),
  };
  return record;
}

namespace {

TrayTexts portuguese() {
  return {"Traduzir",
          "Parar tradução",
          "Mostrar ilha",
          "Ajustes…",
          "Entrar…",
          "Copiar link do Tolvera Events",
          "Nova reunião…",
          "Entrar numa reunião…",
          "Fazer ligação…",
          "Sair da conta…",
          "Sair da conta",
          "Sair da sua conta Tolvera neste computador? A tradução é desligada.",
          "Sair",
          "Cancelar",
          "Sair do Tolvera",
          "Tolvera — traduzindo",
          "Tolvera — desligado",
          "Tolvera — entre na sua conta",
          "Tolvera — atenção: {msg}",
          "Tolvera — na sala · {name}"};
}

TrayTexts english() {
  return {"Translate",
          "Stop translation",
          "Show island",
          "Settings…",
          "Sign in…",
          "Copy Tolvera Events link",
          "New meeting…",
          "Join a meeting…",
          "Make a call…",
          "Sign out…",
          "Sign out",
          "Sign out of your Tolvera account on this computer? Translation stops.",
          "Sign out",
          "Cancel",
          "Quit Tolvera",
          "Tolvera — translating",
          "Tolvera — off",
          "Tolvera — sign in to your account",
          "Tolvera — attention: {msg}",
          "Tolvera — in a meeting · {name}"};
}

constexpr std::array<std::string TrayTexts::*, 20> kFields{
    &TrayTexts::on,           &TrayTexts::off,          &TrayTexts::show,
    &TrayTexts::settings,     &TrayTexts::login,        &TrayTexts::copyLink,
    &TrayTexts::createRoom,   &TrayTexts::joinRoom,     &TrayTexts::call,
    &TrayTexts::signOut,      &TrayTexts::signOutTitle, &TrayTexts::signOutMessage,
    &TrayTexts::signOutOk,    &TrayTexts::cancel,       &TrayTexts::quit,
    &TrayTexts::tooltipOn,    &TrayTexts::tooltipOff,   &TrayTexts::tooltipSignIn,
    &TrayTexts::tooltipAlert, &TrayTexts::tooltipRoom};

}  // namespace

TrayTexts default_tray_texts(std::string_view language_tag) {
  std::string_view primary = language_tag.substr(0, language_tag.find_first_of("-_"));
  return to_lower(primary) == "pt" ? portuguese() : english();
}

std::expected<TrayTexts, std::string> read_tray_texts(const json::Value& value) {
  return json::read_record<TrayTexts>(value);
}

TrayTexts merge_tray_texts(const TrayTexts& sent, const TrayTexts& defaults) {
  TrayTexts merged = sent;
  for (auto field : kFields)
    if (is_blank(merged.*field)) merged.*field = defaults.*field;
  return merged;
}

}  // namespace tolvera
