// The shell browser beside the compilation list: a folder path box, a tree of folders and a list of
// folders and files, rooted at the user's home folder (the desktop on Windows) and following each
// other. Items drag out as file URLs, as the system's file manager gives them.
#pragma once

#include <QComboBox>
#include <QStackedWidget>
#include <QWidget>

class QFileSystemModel;
class QLineEdit;
class QListView;
class QTreeView;
class QItemSelectionModel;

namespace kelburn {

// The file list with the four view styles: large icons, list, details and small icons.
class TShellListView : public QStackedWidget {
  Q_OBJECT
 public:
  enum ViewStyle { vsIcon, vsList, vsReport, vsSmallIcon };
  TShellListView(QFileSystemModel* model, QWidget* parent);
  void SetViewStyle(ViewStyle style);
  void SetRoot(const QString& folder);
  QString Root() const;
  // The selected items' paths in list order.
  QStringList SelectedPaths() const;
  QListView* Icons() const { return icons_; }
  QTreeView* Details() const { return details_; }

 signals:
  void folderOpened(const QString& path);

 private:
  QFileSystemModel* model_;
  QListView* icons_;
  QTreeView* details_;
  QItemSelectionModel* selection_;
};

class TShellBrowser : public QWidget {
  Q_OBJECT
 public:
  explicit TShellBrowser(QWidget* parent);
  // Shows `folder` in all three parts.
  void Open(const QString& folder);
  TShellListView* List() const { return list_; }

 private:
  QFileSystemModel* folders_;
  QFileSystemModel* entries_;
  QLineEdit* path_;
  QTreeView* tree_;
  TShellListView* list_;
  QComboBox* style_;
};

// The folder the browser starts in.
QString ShellRoot();

}  // namespace kelburn
