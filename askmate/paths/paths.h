// Where askmate runs, chosen once: on the Windows host, inside the VM or in a WSL
// distribution. The choice moves the process into its folder; paths that depend on it stop the
// program when asked for before it is made.
#pragma once

namespace norvak::askmate::paths {

enum class Location : int { kHost = 0, kVM = 1, kWSL = 2 };

// Stores the location and makes its folder the current one: "/" in the VM; elsewhere the
// roaming application folder (APPDATA's "Norvak", or DEVHOME's "Roaming/Norvak" when DEVHOME
// is set), made first, and nothing when APPDATA is not set. A failure ends the program.
void Init(Location location);
// The location Init stored; before Init the program ends.
Location CurrentLocation();

}  // namespace norvak::askmate::paths
