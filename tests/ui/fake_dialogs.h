// Answers the window's dialogs from queues the test fills, and remembers what was asked.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "ui/dialogs.h"

namespace quav::ui::testing {

// Each call records its request or question before answering, so a test can check what was asked
// even after the answer queue has run dry.
class FakeDialogs : public Dialogs {
 public:
  struct Shown {
    QString caption;
    QString text;
  };

  // Answers are taken front first, one per call. A queued nullopt is returned just as an empty
  // queue would return it.
  std::deque<std::optional<FileAnswer>> openAnswers;
  std::deque<std::optional<FileAnswer>> saveAnswers;
  // Once empty, every further question is answered with false.
  std::deque<bool> confirmAnswers;
  std::vector<FileRequest> openRequests;
  std::vector<FileRequest> saveRequests;
  std::vector<Shown> questions;
  std::vector<Shown> errors;

  std::optional<FileAnswer> openFile(QWidget*, const FileRequest& request) override {
    openRequests.push_back(request);
    return Next(openAnswers);
  }
  std::optional<FileAnswer> saveFile(QWidget*, const FileRequest& request) override {
    saveRequests.push_back(request);
    return Next(saveAnswers);
  }
  bool confirm(QWidget*, const QString& caption, const QString& text) override {
    questions.push_back({caption, text});
    if (confirmAnswers.empty()) return false;
    const bool answer = confirmAnswers.front();
    confirmAnswers.pop_front();
    return answer;
  }
  void showError(QWidget*, const QString& caption, const QString& text) override {
    errors.push_back({caption, text});
  }

 private:
  // Shared by openFile and saveFile: pops and returns the front answer, or nullopt when none is
  // left.
  static std::optional<FileAnswer> Next(std::deque<std::optional<FileAnswer>>& answers) {
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

}  // namespace quav::ui::testing
