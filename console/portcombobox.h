// The CommPort chooser: an editable combo box that says when its list is about to drop down, so
// the window can fill in the ports present at that moment.
#pragma once

#include <QComboBox>

class PortComboBox : public QComboBox {
    Q_OBJECT
  public:
    using QComboBox::QComboBox;

    void showPopup() override;

  signals:
    void aboutToShowPopup();
};
