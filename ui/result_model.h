// The result list as a list model: the view reads the engine's list directly, row by row, so
// a million items cost no copy.
#pragma once

#include <QAbstractListModel>

#include "engine/result_list.h"

namespace quav::ui {

class ResultModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit ResultModel(const ResultList& list, QObject* parent = nullptr);

  // Call around every change of the list.
  void beginChange() { beginResetModel(); }
  void endChange() { endResetModel(); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  const ResultList& list_;
};

}  // namespace quav::ui
