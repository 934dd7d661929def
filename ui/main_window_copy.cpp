// Ctrl+C: the selected items gathered on a worker thread and handed to the clipboard.
#include <QApplication>
#include <QClipboard>
#include <QItemSelectionModel>
#include <QListView>
#include <QMimeData>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ui/main_window.h"
#include "ui/main_window_jobs.h"
#include "ui/result_model.h"

namespace quav::ui {

namespace {

// The selected rows of `view`, as first and last row of each stretch, in list order and apart.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SelectedRows(const QListView* view) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (const QItemSelectionRange& range : view->selectionModel()->selection()) {
    rows.emplace_back(range.top(), range.bottom());
  }
  // Ranges of an extended selection come in the order they were made and may touch.
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> apart;
  for (const auto& row : rows) {
    if (!apart.empty() && row.first <= apart.back().second + 1) {
      apart.back().second = std::max(apart.back().second, row.second);
    } else {
      apart.push_back(row);
    }
  }
  return apart;
}

// Calls `take(item, copies)` for every distinct item of `list` with the number of its copies
// among `rows` (see SelectedRows), when there are any.
template <typename Take>
void ForSelected(const ResultList& list,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows, Take&& take) {
  std::size_t next = 0;
  std::uint64_t row = 0;
  list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
    const std::uint64_t end = row + count;  // the item's copies are the rows [row, end)
    while (next < rows.size() && rows[next].second < row) ++next;
    std::uint64_t copies = 0;
    for (std::size_t k = next; k < rows.size() && rows[k].first < end; ++k) {
      copies += std::min(end - 1, rows[k].second) - std::max(row, rows[k].first) + 1;
    }
    if (copies > 0) take(item, copies);
    row = end;
  });
}

// The selected items, one per line (LF), as the bytes the clipboard is given: the text is
// counted first and made in one piece, so that it takes its own size and no more.
QByteArray SelectedText(const ResultList& list,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows) {
  qsizetype size = 0;
  ForSelected(list, rows, [&](std::string_view item, std::uint64_t copies) {
    size += static_cast<qsizetype>((item.size() + 1) * copies);
  });
  QByteArray text(size, Qt::Uninitialized);
  char* at = text.data();
  ForSelected(list, rows, [&](std::string_view item, std::uint64_t copies) {
    for (; copies > 0; --copies) {
      std::memcpy(at, item.data(), item.size());
      at += item.size();
      *at++ = '\n';
    }
  });
  return text;
}

}  // namespace

QString TForm1::selectedItemsText() const {
  const QByteArray text = SelectedText(*model_->list(), SelectedRows(LISTA));
  return QString::fromUtf8(text);
}

void TForm1::copySelection() {
  // Millions of items take a while to gather: that happens on a worker, and the window goes on
  // drawing. A second Ctrl+C meanwhile waits for the first.
  if (copy_) return;
  auto job = std::make_unique<CopyJob>();
  job->list = model_->list();
  job->rows = SelectedRows(LISTA);
  if (job->rows.empty()) return;
  CopyJob* running = job.get();
  // Millions of items take seconds: the cursor says the copy is not there yet.
  QApplication::setOverrideCursor(Qt::BusyCursor);
  job->thread = std::thread([this, running] {
    try {
      running->text = SelectedText(*running->list, running->rows);
    } catch (...) {
      running->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::copyEnded); }, Qt::QueuedConnection);
  });
  copy_ = std::move(job);
}

void TForm1::copyEnded() {
  if (!copy_) return;
  copy_->thread.join();
  const std::unique_ptr<CopyJob> job = std::move(copy_);
  QApplication::restoreOverrideCursor();
  if (job->error) std::rethrow_exception(job->error);
  if (job->text.isEmpty()) return;
  // The clipboard takes the bytes as they are, plain ASCII text, with no conversion on this
  // thread.
  auto* text = new QMimeData;
  text->setData(QStringLiteral("text/plain"), job->text);
  QGuiApplication::clipboard()->setMimeData(text);
}

}  // namespace quav::ui
