/*
 * Exposes a shared result list as a flat Qt list model, turning each item into text only when a
 * view asks for its row; setList swaps lists inside a model reset.
 */
#include "ui/result_model.h"

#include <QSize>
#include <climits>
#include <utility>

namespace quav::ui {

ResultModel::ResultModel(QObject* parent)
    : QAbstractListModel(parent), list_(std::make_shared<const ResultList>()) {}

void ResultModel::setList(std::shared_ptr<const ResultList> list) {
  beginResetModel();
  list_ = std::move(list);
  endResetModel();
}

int ResultModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  // Qt counts rows in int, so a list longer than INT_MAX shows only its first INT_MAX items rather
  // than overflowing to a negative count.
  return list_->size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                           : static_cast<int>(list_->size());
}

QVariant ResultModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  if (role == Qt::DisplayRole) {
    const std::string_view item = (*list_)[static_cast<std::size_t>(index.row())];
    // The exact rules give ASCII alone; the address rules keep UTF-8 letters whole.
    return QString::fromUtf8(item.data(), static_cast<qsizetype>(item.size()));
  }
  if (role == Qt::SizeHintRole) return QSize(-1, 13);
  return {};
}

}  // namespace quav::ui
