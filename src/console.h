// The terminal pieces the setup commands share: the machine line, the proposal table, the
// echo of a changed setting, the closing hint and the accept / start empty / quit question.
//
// Everything goes to standard output. Styles (bold, colours) are emitted only while standard
// output is a terminal, tested afresh each time, so piped output carries no escape sequences.
// Not thread-safe: meant for the command line's single thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "allocation.h"
#include "error.h"
#include "profile.h"
#include "proto/messages.h"

namespace kavor::console {

// The answer to the question `init` asks before it writes.
enum class Choice { Accept, StartEmpty, Quit };

// Prints the "Detected" line (and the shared-memory line for a unified machine).
void render_detected(const profile::Profile& profile);
// Prints the proposal table with its reasons, and what it serves whole or as a stage.
void render_suggestion(const allocation::Suggestion& suggestion);
// Prints the echo of a stored setting and, when `allocation::warn_for` has one, its warning.
void render_override(const profile::Profile& profile, std::string_view key, std::uint64_t value,
                     std::string_view value_text);
// Prints the closing hint of `init`.
void render_next_steps();
// Asks until it gets an answer; accepts without reading when standard input is not a
// terminal; end of input quits. Fails only on an error flushing stdout or reading stdin.
Result<Choice> prompt();

// The texts the render functions print, with or without styles.
std::string detected_text(const profile::Profile& profile, bool styled);
std::string suggestion_text(const allocation::Suggestion& suggestion, bool styled);
std::string override_text(const profile::Profile& profile, std::string_view key, std::uint64_t value,
                          std::string_view value_text, bool styled);
std::string next_steps_text(bool styled);

// What one trimmed answer line means; none when it is not understood.
std::optional<Choice> interpret(std::string_view answer);

// The class as people read it ("small instruct").
std::string_view display_name(proto::CapabilityClass cls);

}  // namespace kavor::console
