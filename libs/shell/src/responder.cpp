/*
 * Builds the JSON string messages sent back for failed commands and implements Responder, whose
 * copies share one State so that a command is delivered at most once.
 */
#include "json/writer.hpp"
#include "shell/shell.hpp"

namespace shell {

std::string command_not_found(std::string_view name) {
  return json::quoted("Command " + std::string(name) + " not found");
}

std::string message_too_large(std::size_t bytes) {
  return json::quoted("command message too large: " + std::to_string(bytes) + " bytes, at most " +
                      std::to_string(kMaxCommandMessageBytes));
}

std::string message_too_large() {
  return json::quoted("command message too large: more than " + std::to_string(kMaxCommandMessageBytes) + " bytes");
}

// ---- Responder ---------------------------------------------------------------------------

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::mutex mutex;
  bool answered = false;
  // Runs when the last Responder sharing this State is gone; an unanswered command is then
  // rejected so the page still gets a reply.
  ~State() {
    if (!answered && deliver) {
      deliver(false, json::quoted("Command " + command + " gave no answer"));
    }
  }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

bool Responder::resolve(std::string json) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
  }
  state_->deliver(true, std::move(json));
  return true;
}

bool Responder::reject(std::string json) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
  }
  state_->deliver(false, std::move(json));
  return true;
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

}  // namespace shell
