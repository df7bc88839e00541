#pragma once

namespace pellori {

// Decides what happens when the interface document fails to load or its web process
// ends. A failure before the interface has ever loaded ends the program. Later, the
// interface is loaded again once (the books are in the database, nothing is lost); a
// failure of that reload, or any failure after it, ends the program.
class InterfaceWatch {
 public:
  enum class Action { kReload, kExit };

  // Gives true when this load brings the interface back after a failure.
  bool loaded() {
    const bool recovered = reloaded_ && !loaded_;
    loaded_ = true;
    return recovered;
  }

  Action failed() {
    if (!loaded_ || reloaded_) return Action::kExit;
    reloaded_ = true;
    loaded_ = false;
    return Action::kReload;
  }

 private:
  bool loaded_ = false;
  bool reloaded_ = false;
};

}  // namespace pellori
