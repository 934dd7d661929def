// The result list as a list model: the view reads the engine's list directly, row by row, so
// a million items cost no copy.
#pragma once

#include <QAbstractListModel>
#include <memory>

#include "engine/result_list.h"

namespace quav::ui {

class ResultModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit ResultModel(QObject* parent = nullptr);

  // The list shown; never null. Shared, so that a copy or a save on another thread keeps reading
  // the list it began with while the window shows the next one. A list handed over must be
  // sorted (ResultList::Sort), so that the window's thread never sorts.
  const std::shared_ptr<const ResultList>& list() const { return list_; }
  void setList(std::shared_ptr<const ResultList> list);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::shared_ptr<const ResultList> list_;
};

}  // namespace quav::ui
