// Builds real Qt widgets from a form description: nothing about the form's controls is typed
// here, every caption, place and font comes from the description.
#pragma once

#include "gui/FormDescription.h"

#include <functional>
#include <map>
#include <string>

class QWidget;

namespace sonavire::qt {

class TContainer;

// The widgets of a form by control name.
using TWidgetMap = std::map<std::string, QWidget*, std::less<>>;

// Makes every visual control of `desc` inside `client` (the form's client area): its kind,
// place, texts, font and colour, cursor, hint, visibility and docking, each label's focus
// control (the edit it names for keyboard and assistive-technology users) and the tab order
// inside each parent. Status bar panels are labels named "<bar>.Panel<i>".
TWidgetMap BuildControls(const gui::TFormDesc& desc, TContainer& client);

} // namespace sonavire::qt
