#pragma once

// What the editor tests share: pop-ups read and chosen as the user chooses.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QStringList>

namespace TolvanEditorTest {

inline QStringList itemsOf(QComboBox* box) {
    QStringList items;
    for (int index = 0; index < box->count(); ++index) items << box->itemText(index);
    return items;
}

// Picks the item of that title and sends the pop-up's activation, as a click on it does.
inline void choose(QComboBox* box, const QString& title) {
    const int index = box->findText(title);
    ASSERT_GE(index, 0) << title.toStdString();
    box->setCurrentIndex(index);
    emit box->activated(index);
}

} // namespace TolvanEditorTest
