/*
 * Keeps a turn's tool-call records and words what the model reads back about each call. An outcome
 * is stored under a key built from the tool and its arguments; a later identical call finds it by
 * the same key and is answered from it, with a note that nothing ran again. Successful output is
 * encoded as JSON and cut to size before it enters a text. For forms, one function decides whether
 * the user must confirm, and others tell the model what it is waiting for.
 */
#include "internal/agent/run_state.hpp"

#include <algorithm>

#include "internal/agent/toolrank.hpp"
#include "internal/protocol/protocol.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

constexpr std::string_view kCutMark = "...(kısaltıldı)";

// A member that is absent or not a string reads as empty, so callers need only one check.
std::string textMember(const nlohmann::json& form, const char* key) {
  auto it = form.find(key);
  if (it == form.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

void runState::add(conversation::ToolRun r) {
  if (runs.size() < kMaxRecords) runs.push_back(std::move(r));
}

void runState::addConfirm(conversation::ToolConfirm c) {
  // When the list is full new confirmations are dropped, and for a repeated ConfirmID the first
  // record stays.
  if (confirms.size() >= kMaxRecords) return;
  for (const auto& have : confirms) {
    if (have.ConfirmID == c.ConfirmID) return;
  }
  confirms.push_back(std::move(c));
}

void runState::remember(std::string_view tool, const nlohmann::json& args, ToolResult result,
                        std::optional<std::string> error) {
  // Storing the same call again replaces its earlier outcome. Unlike the two record lists, the
  // cache has no size cap.
  cache[callKey(tool, args)] = cachedCall{std::move(result), std::move(error)};
}

// The pointer leads into the map, where adding other calls does not move it, but remembering the
// same call again overwrites what it points to.
const cachedCall* runState::duplicate(std::string_view tool, const nlohmann::json& args) const {
  if (cache.empty()) return nullptr;
  auto it = cache.find(callKey(tool, args));
  return it == cache.end() ? nullptr : &it->second;
}

std::string cutForModel(std::string text) {
  if (text.size() <= kModelResultLimit) return text;
  // Reading text[cut] is in range because the text is longer than the limit. If a two-byte "ş"
  // fills bytes 3999 and 4000, byte 4000 is a continuation byte, so the cut moves back to 3999 and
  // drops the whole letter.
  std::size_t cut = kModelResultLimit;
  // Back off to the start of a character so the model never sees half of one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  // Added after the cut, so the result can be longer than the limit, and cut JSON no longer
  // parses.
  text += kCutMark;
  return text;
}

std::string toolCallText(std::string_view tool, const nlohmann::json& args) {
  std::string encoded;
  if (auto e = encodeStrict(args); e && !e->empty()) {
    encoded = std::move(*e);
  } else {
    encoded = "{}";
  }
  std::string out = "\u2192 ";
  out.append(tool).append("(").append(encoded).append(")");
  return out;
}

std::string toolResultText(std::string_view tool, const nlohmann::json& output) {
  auto encoded = encodeStrict(output);
  if (!encoded) return std::string(tool) + " çalıştı, çıktı okunamadı.";
  std::string out = "[";
  out.append(tool).append(" tool sonucu] ").append(cutForModel(std::move(*encoded)));
  return out;
}

std::string toolErrorText(std::string_view tool, std::string_view error) {
  std::string out = "[";
  out.append(tool).append(" tool HATASI] ").append(error);
  out += ". Kullanıcıya bu hatayı bildir veya başka bir yol dene.";
  return out;
}

std::string repeatedCallText(std::string_view tool, const cachedCall& earlier) {
  std::string out = "[";
  // Tests that an error is present, not that it has text: an empty message still counts as a
  // failure.
  if (earlier.error) {
    // The earlier run failed: say so again instead of passing its empty output off as a result.
    out.append(tool).append(" tool HATASI — TEKRAR ÇAĞRI, yeniden çalıştırılmadı] ");
    out.append(*earlier.error);
    out += ". Kullanıcıya bu hatayı bildir veya başka bir yol dene.";
    return out;
  }
  out.append(tool).append(" tool sonucu — TEKRAR ÇAĞRI, yeniden çalıştırılmadı] ");
  if (auto encoded = encodeStrict(earlier.result.Output)) {
    out += cutForModel(std::move(*encoded));
  } else {
    out += "(sonuç okunamadı)";
  }
  return out;
}

std::string iterationLimitNote(int limit) {
  return "\n\n[Sistem: tool çağrısı " + std::to_string(limit) +
         " kez denendi; döngü durduruldu.]";
}

std::vector<std::string> missingFieldsOf(const nlohmann::json& form) {
  std::vector<std::string> out;
  auto it = form.find("missingFields");
  if (it == form.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The order of the checks matters. A form that asks questions is shown even under "never", while
// "never" overrides a destructive flag. Under "missing" the flag is not looked at, so a
// destructive form with nothing missing needs no confirmation. Any other mode falls through to the
// flag, and an absent or non-boolean flag means no.
bool confirmRequired(std::string_view mode, const nlohmann::json& form,
                     const std::vector<std::string>& missing) {
  if (protocol::AsksQuestions(form)) return true;
  if (mode == "never") return false;
  if (mode == "always") return true;
  if (mode == "missing") return !missing.empty();
  auto d = form.find("destructive");
  return d != form.end() && d->is_boolean() && d->get<bool>();
}

std::string confirmHint(const nlohmann::json& output) {
  auto form = protocol::FormOf(output);
  if (!form) return "onay bekleniyor.";
  // An information form is answered in a new message, so the model is told to stop; title and
  // missing fields are left out.
  if (protocol::AsksQuestions(*form)) {
    return "Bu bir BİLGİ FORMU. Kullanıcı doldurup gönderince cevaplar 'Form cevabı' diye "
           "başlayan yeni bir mesajla gelecek. Soruları yazıyla tekrarlama; tek kısa cümleyle "
           "formu doldurmasını söyle ve dur.";
  }
  // Title "Sil", message "Emin misiniz?" and missing fields ad and tarih give "Sil — Emin misiniz?
  // Eksik alanlar: ad, tarih." followed by the instruction not to ask for them in writing.
  std::string hint = textMember(*form, "title");
  if (std::string msg = textMember(*form, "message"); !msg.empty()) hint += " — " + msg;
  const std::vector<std::string> missing = missingFieldsOf(*form);
  if (!missing.empty()) {
    hint += " Eksik alanlar: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) hint += ", ";
      hint += missing[i];
    }
    hint += ". Kullanıcı bunları form üzerinde dolduracak; sen soru yazma.";
  }
  return hint;
}

// States first that nothing was done and that the call must not be repeated, so the model does not
// report success or retry while the form is open.
std::string pendingFormText(std::string_view tool, const nlohmann::json& output) {
  std::string out = "[";
  out.append(tool).append(
      " ONAY BEKLENİYOR] İşlem YAPILMADI. Kullanıcı ekrandaki formu onaylayacak veya "
      "vazgeçecek. Onay gelene kadar aynı aracı TEKRAR ÇAĞIRMA. Bilmen gerekenler: ");
  out += confirmHint(output);
  return out;
}

}  // namespace kuvo::agent
