#pragma once

namespace pellori {

// Makes the page follow the desktop's light or dark style: the freedesktop appearance
// setting "color-scheme" read through the settings portal, or, when no portal answers,
// the GNOME interface setting of the same name. Changes while running are followed.
// A desktop that states no preference leaves the GTK theme in charge.
void follow_desktop_color_scheme();

}  // namespace pellori
