// The message log as assistive technology sees it: a list whose items are the log's lines, made
// on demand and only for the rows asked about, so a long log costs nothing until it is read.
#pragma once

// Installs the accessibility factory for MessageLog; the first call does it, later ones nothing.
void InstallMessageLogAccessibility();
