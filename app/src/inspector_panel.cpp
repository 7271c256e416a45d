#include "inspector_panel.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "qt_canvas.hpp"
#include "qt_theme.hpp"
#include "widgets.hpp"

namespace vandrelume {
namespace {

ElidedLabel* cell(const std::string& text, Role color, QWidget* parent, int width = -1,
                  Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  auto* l = new ElidedLabel(parent);
  l->set_text(qt_text(text));
  l->set_color(color);
  l->set_alignment(align);
  if (width > 0) {
    // An ignored width policy would let the layout squeeze the column to nothing.
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    l->setFixedWidth(width);
  }
  return l;
}

QHBoxLayout* row_layout(QWidget* row) {
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(rem(0.5), 1, rem(0.5), 1);
  h->setSpacing(rem(0.75));
  return h;
}

// A column of rows with a small gap, pinned to the top of its scroll area.
QWidget* stack(QVBoxLayout*& v, int gap) {
  auto* w = new QWidget;
  v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(gap);
  return w;
}

// A file row's cells, in their order.
struct FileCells {
  ElidedLabel* track;
  ElidedLabel* name;
  ElidedLabel* status;
  ElidedLabel* offset;
  ElidedLabel* masked;
};

// Widths of the file columns, px: the track, status, offset and masked columns as wide
// as these, and the name taking the rest.
constexpr int kTrackWidth = 150;
constexpr int kStatusWidth = 110;
constexpr int kOffsetWidth = 90;
constexpr int kMaskedWidth = 90;
// The track name may be cut to this; the other columns only to their widest text.
constexpr int kTrackLeast = 64;
// A file name keeps up to this much of itself before any other column gives way.
constexpr int kNameKept = 240;

int widest(const std::vector<FileCells>& rows, ElidedLabel* FileCells::* cell) {
  int w = 0;
  for (const FileCells& r : rows) {
    const ElidedLabel* l = r.*cell;
    w = std::max(w, l->fontMetrics().horizontalAdvance(l->text()) + 2);
  }
  return w;
}

// The file name gives way last: in a narrow panel the other columns shrink to the
// width of their texts (the track name to a few letters) before the name is cut. The
// same widths in every row keep the columns aligned.
void fit_file_columns(const std::vector<FileCells>& rows) {
  if (rows.empty()) return;
  const int name = std::min(widest(rows, &FileCells::name), kNameKept);
  const int track = std::min(widest(rows, &FileCells::track), kTrackLeast);
  const int status = std::min(widest(rows, &FileCells::status), kStatusWidth);
  const int offset = std::min(widest(rows, &FileCells::offset), kOffsetWidth);
  const int masked = std::min(widest(rows, &FileCells::masked), kMaskedWidth);
  for (const FileCells& r : rows) {
    r.track->set_widths(track, kTrackWidth);
    r.track->setMaximumWidth(kTrackWidth);
    r.name->set_widths(name, name);
    r.status->set_widths(status, kStatusWidth);
    r.status->setMaximumWidth(kStatusWidth);
    r.offset->set_widths(offset, kOffsetWidth);
    r.offset->setMaximumWidth(kOffsetWidth);
    r.masked->set_widths(masked, kMaskedWidth);
    r.masked->setMaximumWidth(kMaskedWidth);
  }
}

QLabel* muted_line(const std::string& text, QWidget* parent) {
  auto* l = new QLabel(qt_text(text), parent);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(css(Role::MutedText)));
  l->setWordWrap(true);
  return l;
}

}  // namespace

ScatterWidget::ScatterWidget(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("scatter"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumHeight(40);
}

void ScatterWidget::set_match(const sync_core::PairResult* match) {
  windows_ = match != nullptr ? match->windows : std::vector<sync_core::WindowLag>{};
  lag_ = match != nullptr ? match->lag : 0.0;
  mid_ = match != nullptr ? match->mid : 0.0;
  drift_ = match != nullptr ? match->drift_ppm : 0.0;
  update();
}

void ScatterWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QtCanvas canvas(painter);
  inspector::scatter(windows_, lag_, mid_, drift_,
                     {0.0f, 0.0f, static_cast<float>(width()), static_cast<float>(height())},
                     inspector::scatter_colors(), canvas);
}

InspectorPanel::InspectorPanel(AudioSync& view, QWidget* parent) : QWidget(parent), view_(&view) {
  setObjectName(QStringLiteral("inspector"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 1, 0, 0);  // the 1 px top border is painted
  layout_->setSpacing(0);
}

void InspectorPanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), role_qcolor(Role::Background));
  painter.fillRect(QRect(0, 0, width(), 1), role_qcolor(Role::Border));
}

void InspectorPanel::replace(QWidget* content) {
  if (content_ != nullptr) {
    // The old rows may be inside their own click handler right now: delete later.
    content_->hide();
    layout_->removeWidget(content_);
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  scatter_ = nullptr;
  content_ = content;
  if (content_ != nullptr) layout_->addWidget(content_);
}

void InspectorPanel::render() {
  if (view_.isNull()) return;
  const auto& session = view_->session();
  if (!session) {
    if (!std::holds_alternative<std::monostate>(shown_)) {
      shown_ = std::monostate{};
      replace(nullptr);
    }
    return;
  }
  if (auto d = inspector::details(*session, view_->selected, view_->selected_pair)) {
    const auto* result = session->result.get();
    if (const auto* now = std::get_if<inspector::Details>(&shown_); now != nullptr && *now == *d &&
                                                                    scatter_result_ == result) {
      return;
    }
    scatter_result_ = result;
    show_details(*d);
    shown_ = std::move(*d);
    return;
  }
  inspector::Overview o = inspector::overview(*session);
  if (const auto* now = std::get_if<inspector::Overview>(&shown_); now != nullptr && *now == o) return;
  show_overview(o);
  shown_ = std::move(o);
}

void InspectorPanel::show_overview(const inspector::Overview& o) {
  auto* root = new QWidget;
  auto* h = new QHBoxLayout(root);
  h->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
  h->setSpacing(rem(1));

  auto* files_col = new QVBoxLayout;
  files_col->setSpacing(rem(0.5));
  files_col->addWidget(section_title(QStringLiteral("FILES")));
  QVBoxLayout* rows = nullptr;
  QWidget* list = stack(rows, rem(0.125));
  std::vector<FileCells> cells;
  for (const inspector::FileRow& f : o.files) {
    auto* row = new ClickRow(QStringLiteral("file"), f.source);
    auto* rl = row_layout(row);
    const FileCells c{cell(f.track, Role::MutedText, row), cell(f.name, Role::Text, row), cell(f.status, Role::Text, row),
                      cell(f.offset, Role::Text, row, -1, Qt::AlignRight | Qt::AlignVCenter),
                      cell(f.masked, Role::MutedText, row, -1, Qt::AlignRight | Qt::AlignVCenter)};
    c.name->setObjectName(QStringLiteral("file-name"));
    for (ElidedLabel* l : {c.track, c.name, c.status, c.offset, c.masked}) rl->addWidget(l, l == c.name ? 1 : 0);
    cells.push_back(c);
    // The warning says in words why the file was not read; the decoder's own text is
    // one hover away, and in the file's details.
    if (!f.read_error.empty()) row->setToolTip(qt_text(f.read_error));
    row->on_click([v = view_, s = f.source] {
      if (v.isNull()) return;
      v->selected = s;
      v->selected_pair.reset();
      emit v->changed();
    });
    rows->addWidget(row);
  }
  fit_file_columns(cells);
  rows->addStretch(1);
  auto* files = new QWidget;
  files->setObjectName(QStringLiteral("files"));
  auto* fl = new QVBoxLayout(files);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->addWidget(scroll_area(QStringLiteral("files-scroll"), list));
  files_col->addWidget(files, 1);
  h->addLayout(files_col, 1);

  auto* warn = new QWidget;
  warn->setFixedWidth(460);
  auto* wc = new QVBoxLayout(warn);
  wc->setContentsMargins(0, 0, 0, 0);
  wc->setSpacing(rem(0.5));
  wc->addWidget(section_title(qt_text(o.warnings_title)));
  QVBoxLayout* lines = nullptr;
  QWidget* wlist = stack(lines, rem(0.25));
  if (o.warnings.empty()) {
    lines->addWidget(muted_line(o.empty_warnings, wlist));
  } else {
    for (const std::string& w : o.warnings) {
      auto* line = new QWidget(wlist);
      line->setObjectName(QStringLiteral("warning"));
      auto* ll = new QHBoxLayout(line);
      ll->setContentsMargins(0, 0, 0, 0);
      ll->setSpacing(rem(0.5));
      auto* icon = icon_label(IconName::TriangleAlert, Role::Mute, 12, line);
      ll->addWidget(icon, 0, Qt::AlignTop);
      auto* text = new QLabel(qt_text(w), line);
      text->setWordWrap(true);
      text->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(css(Role::Text)));
      ll->addWidget(text, 1);
      lines->addWidget(line);
    }
  }
  lines->addStretch(1);
  wc->addWidget(scroll_area(QStringLiteral("warnings"), wlist), 1);
  h->addWidget(warn);
  replace(root);
}

void InspectorPanel::show_details(const inspector::Details& d) {
  auto* root = new QWidget;
  auto* v = new QVBoxLayout(root);
  v->setContentsMargins(rem(0.75), rem(0.75), rem(0.75), rem(0.75));
  v->setSpacing(rem(0.5));

  auto* header = new QHBoxLayout;
  header->setSpacing(rem(0.75));
  auto* back = new Button(QStringLiteral("back"), QString(), ButtonStyle::Subdued);
  back->set_icon(IconName::ArrowLeft);
  QObject::connect(back, &QPushButton::clicked, back, [vw = view_] {
    if (vw.isNull()) return;
    vw->selected.reset();
    emit vw->changed();
  });
  header->addWidget(back);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(0);
  auto* title = cell(d.title, Role::Text, root);
  title->setObjectName(QStringLiteral("details-title"));
  title->set_pixel_size(14, 600);
  titles->addWidget(title);
  auto* placement = cell(d.placement, Role::MutedText, root);
  placement->setObjectName(QStringLiteral("placement"));
  titles->addWidget(placement);
  header->addLayout(titles, 1);
  if (d.can_reset) {
    auto* reset = new Button(QStringLiteral("reset"), QStringLiteral("Reset position"), ButtonStyle::Default);
    QObject::connect(reset, &QPushButton::clicked, reset, [vw = view_, s = d.source] {
      if (vw.isNull() || !vw->session()) return;
      vw->session()->edit([s](Offsets& offsets) { offsets[s].reset(); });
      emit vw->changed();
    });
    header->addWidget(reset);
  }
  v->addLayout(header);
  if (!d.read_error.empty()) {
    QLabel* why = muted_line(d.read_error, root);
    why->setObjectName(QStringLiteral("read-error"));
    why->setTextFormat(Qt::PlainText);
    why->setTextInteractionFlags(Qt::TextSelectableByMouse);  // to be copied into a report
    v->addWidget(why);
  }

  auto* body = new QHBoxLayout;
  body->setSpacing(rem(1));
  auto* matches = new QWidget;
  matches->setFixedWidth(520);
  auto* mc = new QVBoxLayout(matches);
  mc->setContentsMargins(0, 0, 0, 0);
  mc->setSpacing(rem(0.25));
  mc->addWidget(section_title(qt_text(d.matches_title)));
  QVBoxLayout* rows = nullptr;
  QWidget* list = stack(rows, rem(0.125));
  for (const inspector::MatchRow& m : d.matches) {
    auto* row = new ClickRow(QStringLiteral("pair"), m.pair);
    row->set_selected(m.chosen);
    auto* rl = row_layout(row);
    rl->addWidget(cell(m.other, Role::Text, row), 1);
    rl->addWidget(cell(m.windows, Role::Text, row, 70, Qt::AlignRight | Qt::AlignVCenter));
    rl->addWidget(cell(m.drift, Role::Text, row, 80, Qt::AlignRight | Qt::AlignVCenter));
    rl->addWidget(cell(inspector::tag_text(m.tag), m.tag == inspector::Tag::Rejected ? Role::Danger : Role::MutedText,
                       row, 80, Qt::AlignRight | Qt::AlignVCenter));
    row->on_click([vw = view_, p = m.pair] {
      if (vw.isNull()) return;
      vw->selected_pair = p;
      emit vw->changed();
    });
    rows->addWidget(row);
  }
  rows->addStretch(1);
  mc->addWidget(scroll_area(QStringLiteral("pairs"), list), 1);
  body->addWidget(matches);

  auto* pair_col = new QVBoxLayout;
  pair_col->setSpacing(rem(0.25));
  ScatterWidget* chosen_scatter = nullptr;
  if (d.chosen) {
    auto* top = new QHBoxLayout;
    top->setSpacing(rem(0.5));
    top->addWidget(section_title(QStringLiteral("OFFSET PER 4 s WINDOW (ms from the fitted line)")), 1);
    auto* listen = new Button(QStringLiteral("listen"), QStringLiteral("Listen"), ButtonStyle::Subdued);
    listen->set_icon(IconName::Play);
    listen->setToolTip(QStringLiteral("Solo these two tracks and play where they overlap"));
    QObject::connect(listen, &QPushButton::clicked, listen, [vw = view_, p = *d.chosen] {
      if (!vw.isNull()) vw->audition(p);
    });
    top->addWidget(listen);
    pair_col->addLayout(top);
    auto* summary = cell(d.summary, Role::MutedText, root);
    summary->setObjectName(QStringLiteral("summary"));
    pair_col->addWidget(summary);
    auto* sc = new ScatterWidget;
    const auto& session = view_->session();
    sc->set_match(&std::get<2>(session->result->pairs[*d.chosen]));
    pair_col->addWidget(sc, 1);
    chosen_scatter = sc;
  } else {
    pair_col->addWidget(muted_line("No matches with other tracks.", root));
    pair_col->addStretch(1);
  }
  body->addLayout(pair_col, 1);
  v->addLayout(body, 1);
  replace(root);
  scatter_ = chosen_scatter;
}

}  // namespace vandrelume
