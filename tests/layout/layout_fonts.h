#pragma once
// The layout tests measure text in the font the package depends on (fonts-dejavu-core: DejaVu
// Sans, which fontconfig gives for "Sans Serif"), so that offscreen and X lay out alike.
#include <QApplication>
#include <QFontInfo>
#include <gtest/gtest.h>

namespace layoutfonts {

inline void expectPackageFont() {
  const QFontInfo info(QApplication::font());
  ASSERT_EQ(info.family(), "DejaVu Sans") << "install fonts-dejavu-core";
}

}  // namespace layoutfonts
