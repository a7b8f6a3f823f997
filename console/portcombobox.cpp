/*
 * Emits aboutToShowPopup before the list opens, so directly connected slots can still change the
 * items.
 */
#include "portcombobox.h"

void PortComboBox::showPopup() {
    emit aboutToShowPopup();
    QComboBox::showPopup();
}
