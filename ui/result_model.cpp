#include "ui/result_model.h"

#include <QSize>
#include <climits>

namespace quav::ui {

ResultModel::ResultModel(const ResultList& list, QObject* parent)
    : QAbstractListModel(parent), list_(list) {}

int ResultModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return list_.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                          : static_cast<int>(list_.size());
}

QVariant ResultModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  if (role == Qt::DisplayRole) {
    const std::string_view item = list_[static_cast<std::size_t>(index.row())];
    return QString::fromLatin1(item.data(), static_cast<qsizetype>(item.size()));
  }
  if (role == Qt::SizeHintRole) return QSize(-1, 13);
  return {};
}

}  // namespace quav::ui
