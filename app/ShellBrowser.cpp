/*
 * Lets the user walk through the file system with a path box, a folder tree and an entry list that
 * are kept on one folder. A click in the tree, a double click on a folder in the list and a path
 * entered in the box all end in TShellBrowser::Open, which updates the three parts. The tree and
 * the list run on separate models because one shows folders alone and the other files too. An
 * index of one model means nothing to the other, so places are passed between them as path
 * strings.
 */
#include "ShellBrowser.h"

#include <QApplication>
#include <QDir>
#include <QFileIconProvider>
#include <QStyle>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSplitter>
#include <QStandardPaths>
#include <QTreeView>
#include <QVBoxLayout>

namespace kelburn {

QString ShellRoot() {
#ifdef Q_OS_WIN
  return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
#else
  return QDir::homePath();
#endif
}

namespace {

void MakeDragSource(QAbstractItemView* view) {
  view->setDragEnabled(true);
  view->setDragDropMode(QAbstractItemView::DragOnly);
  view->setDefaultDropAction(Qt::CopyAction);
}

// The system's icons where its theme has them, the style's folder and file icons otherwise.
// The models' threads ask it for icons as long as they run: it lives as long as the program.
class TIconProvider : public QFileIconProvider {
 public:
  QIcon icon(const QFileInfo& info) const override {
    QIcon own = QFileIconProvider::icon(info);
    // An icon without sizes has nothing to draw, so it counts as missing.
    if (!own.availableSizes().isEmpty()) return own;
    return QApplication::style()->standardIcon(info.isDir() ? QStyle::SP_DirIcon : QStyle::SP_FileIcon);
  }
  QIcon icon(IconType type) const override {
    QIcon own = QFileIconProvider::icon(type);
    if (!own.availableSizes().isEmpty()) return own;
    // Types other than File, such as Drive or Computer, fall back to the folder icon.
    return QApplication::style()->standardIcon(type == File ? QStyle::SP_FileIcon : QStyle::SP_DirIcon);
  }
};

// The provider is made at the first call and shared by both models. A model does not take
// ownership of its provider, so a static object is fine here.
QFileIconProvider* IconProvider() {
  static TIconProvider provider;
  return &provider;
}

}  // namespace

// The model is borrowed and has to outlive the views, which are children of this widget.
TShellListView::TShellListView(QFileSystemModel* model, QWidget* parent)
    : QStackedWidget(parent), model_(model), icons_(new QListView(this)), details_(new QTreeView(this)) {
  setObjectName("sShellListView1");
  icons_->setObjectName("sShellListView1Icons");
  details_->setObjectName("sShellListView1Details");
  // The casts give both list elements one type, which the braced list needs.
  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(icons_), static_cast<QAbstractItemView*>(details_)}) {
    view->setModel(model_);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    MakeDragSource(view);
    connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
      // Double-clicking a file does nothing. For a folder the list does not move by itself; it
      // reports the path and waits for SetRoot.
      if (model_->isDir(index)) emit folderOpened(model_->filePath(index));
    });
  }
  // Both views show one selection, so a change of style keeps what the user picked.
  selection_ = icons_->selectionModel();
  // This has to follow setModel, which gives a view a new selection model, and it works only
  // because both views use the same model.
  details_->setSelectionModel(selection_);
  details_->setRootIsDecorated(false);
  // With expanding off, the tree view acts as a flat table of one folder.
  details_->setItemsExpandable(false);
  details_->setSortingEnabled(true);
  // Sorting happens in the shared model, so the icon view follows the order chosen in the details
  // header.
  details_->sortByColumn(0, Qt::AscendingOrder);
  details_->header()->setStretchLastSection(false);
  details_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  addWidget(icons_);
  addWidget(details_);
  SetViewStyle(vsIcon);
}

void TShellListView::SetViewStyle(ViewStyle style) {
  // The settings below concern the icon view alone, so the report style is done once its page is
  // shown.
  if (style == vsReport) {
    setCurrentWidget(details_);
    return;
  }
  setCurrentWidget(icons_);
  bool large = style == vsIcon;
  icons_->setViewMode(large ? QListView::IconMode : QListView::ListMode);
  // Small icons run in rows, the list in columns, as the system's file list shows them.
  icons_->setFlow(style == vsList ? QListView::TopToBottom : QListView::LeftToRight);
  icons_->setWrapping(true);
  icons_->setResizeMode(QListView::Adjust);
  icons_->setMovement(QListView::Static);
  icons_->setIconSize(large ? QSize(32, 32) : QSize(16, 16));
  // The 96 by 64 cell leaves room under a 32-pixel icon for a wrapped name; an empty size turns
  // the grid off, and items then take their own size.
  icons_->setGridSize(large ? QSize(96, 64) : QSize());
  icons_->setWordWrap(large);
}

void TShellListView::SetRoot(const QString& folder) {
  QModelIndex root = model_->index(folder);
  // Without this, SelectedPaths could still name items of the folder being left.
  selection_->clear();
  icons_->setRootIndex(root);
  details_->setRootIndex(root);
}

QString TShellListView::Root() const { return model_->filePath(icons_->rootIndex()); }

QStringList TShellListView::SelectedPaths() const {
  QModelIndexList rows = selection_->selectedRows(0);
  // A selection lists its ranges in no particular row order, hence the sort. Comparing row numbers
  // is enough because SetRoot clears the selection, so the rows share one parent folder.
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList paths;
  for (const QModelIndex& index : rows) paths << model_->filePath(index);
  return paths;
}

TShellBrowser::TShellBrowser(QWidget* parent)
    : QWidget(parent),
      folders_(new QFileSystemModel(this)),
      entries_(new QFileSystemModel(this)),
      path_(new QLineEdit(this)),
      tree_(new QTreeView(this)),
      style_(new QComboBox(this)) {
  setObjectName("sShellBrowser");
  folders_->setIconProvider(IconProvider());
  entries_->setIconProvider(IconProvider());
  folders_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  folders_->setRootPath(ShellRoot());
  entries_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Drives);
  entries_->setRootPath(ShellRoot());
  entries_->setReadOnly(true);
  folders_->setReadOnly(true);
  list_ = new TShellListView(entries_, this);

  path_->setObjectName("sShellComboBox1");
  // Dropped files go to the compilation list only.
  path_->setAcceptDrops(false);
  tree_->setObjectName("sShellTreeView1");
  tree_->setModel(folders_);
  // Folders above the starting one do not appear in the tree, though the path box can still open
  // them in the list.
  tree_->setRootIndex(folders_->index(ShellRoot()));
  tree_->setHeaderHidden(true);
  // Column 0 holds the name; the others are details that the tree has no use for. The columns
  // exist only once the model is set.
  for (int column = 1; column < folders_->columnCount(); ++column) tree_->hideColumn(column);
  MakeDragSource(tree_);

  style_->setObjectName("sComboBox1");
  // The order must match ViewStyle, since the index is cast straight to it: "Report" is entry 2,
  // as vsReport is 2.
  style_->addItems({"Icons", "List", "Report", "SmallIcons"});
  // No signal is needed for this first choice: the list's constructor has already applied vsIcon.
  style_->setCurrentIndex(0);
  connect(style_, &QComboBox::currentIndexChanged, this,
          [this](int index) { list_->SetViewStyle(TShellListView::ViewStyle(index)); });

  connect(tree_, &QTreeView::clicked, this, [this](const QModelIndex& index) { Open(folders_->filePath(index)); });
  connect(list_, &TShellListView::folderOpened, this, &TShellBrowser::Open);
  connect(path_, &QLineEdit::returnPressed, this, [this] {
    // Text that names no existing folder is ignored, and the list stays where it is.
    if (QFileInfo(path_->text()).isDir()) Open(path_->text());
  });

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  splitter->setObjectName("sShellSplitter");
  splitter->addWidget(tree_);
  auto* right = new QWidget(splitter);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(2);
  rightLayout->addWidget(list_, 1);
  auto* styleRow = new QHBoxLayout;
  auto* styleLabel = new QLabel("View style", right);
  styleLabel->setObjectName("lblViewStyle");
  styleRow->addWidget(styleLabel);
  styleRow->addWidget(style_);
  styleRow->addStretch(1);
  rightLayout->addLayout(styleRow);
  splitter->addWidget(right);
  // Stretch factors go by position, so the tree has to be added to the splitter before the right
  // side.
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 2);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(path_);
  layout->addWidget(splitter, 1);
  // Comes last because Open uses the path box, the list, the tree and the folder model.
  Open(ShellRoot());
}

// Setting the text does not emit returnPressed, and setting the current index does not emit
// clicked, so the updates here don't call Open again. The box shows a tidied path:
// "/home/u/../u/docs" becomes "/home/u/docs".
void TShellBrowser::Open(const QString& folder) {
  QString path = QDir::toNativeSeparators(QDir::cleanPath(folder));
  path_->setText(path);
  list_->SetRoot(folder);
  QModelIndex inTree = folders_->index(folder);
  // A folder the tree's model cannot find leaves the tree's current item unchanged.
  if (inTree.isValid()) {
    tree_->setCurrentIndex(inTree);
    // Scrolling to the item also expands its parent folders.
    tree_->scrollTo(inTree);
  }
}

}  // namespace kelburn
