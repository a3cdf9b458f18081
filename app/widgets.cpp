#include "app/widgets.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>
#include <QVBoxLayout>

namespace quorvel {

QColor systemGreen() { return QColor(40, 160, 70); }
QColor systemOrange() { return QColor(230, 130, 0); }
QColor systemRed() { return QColor(215, 50, 40); }
QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }
QColor secondaryLabelColor() {
  QColor c = labelColor();
  c.setAlphaF(0.6f);
  return c;
}

// A style sheet of the widget's own: the cards' style sheets would reset a palette.
void setTextColor(QWidget* w, const QColor& c) {
  w->setStyleSheet(QString("color: rgba(%1, %2, %3, %4);").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()));
}

QFont monospaced(int size, QFont::Weight weight) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(size);
  f.setWeight(weight);
  return f;
}

QLabel* makeLabel(const QString& text, int size, QFont::Weight weight) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setWeight(weight);
  l->setFont(f);
  setTextColor(l, weight == QFont::Normal ? secondaryLabelColor() : labelColor());
  return l;
}

QFrame* makeCard(QWidget* content) {
  auto* card = new QFrame;
  card->setObjectName("card");
  const QColor base = QApplication::palette().color(QPalette::Base);
  const QColor border = QApplication::palette().color(QPalette::Mid);
  card->setStyleSheet(QString("QFrame#card { border: 1px solid rgba(%1,%2,%3,90); border-radius: 10px;"
                              " background-color: rgba(%4,%5,%6,115); }")
                          .arg(border.red()).arg(border.green()).arg(border.blue())
                          .arg(base.red()).arg(base.green()).arg(base.blue()));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->addWidget(content);
  return card;
}

}  // namespace quorvel
