// The shared styles of the windows: labels, cards, colours.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QString>

namespace quorvel {

// A non-editable label of the system font at that pixel size and weight; label colour
// for a weight other than regular, secondary label colour for regular. Plain text only:
// texts from outside (core and relay errors) are never read as markup.
QLabel* makeLabel(const QString& text, int size, QFont::Weight weight);
// A rounded container (radius 10, 1 px separator border, control background at 45 %)
// with its content inset 14 left and right, 12 top and bottom.
QFrame* makeCard(QWidget* content);

QColor systemGreen();
QColor systemOrange();
QColor systemRed();
QColor secondaryLabelColor();
QColor labelColor();
void setTextColor(QWidget* w, const QColor& c);
QFont monospaced(int size, QFont::Weight weight);

}  // namespace quorvel
