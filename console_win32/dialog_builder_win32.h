#pragma once

// Makes an in-memory DLGTEMPLATEEX from a toolkit-free dialog template, for DialogBoxIndirectParamW and
// CreateDialogIndirectParamW: the same controls, texts, dialog-unit rectangles and styles the Qt view
// lays out, in the dialog font the templates were drawn for.

#include "dialog_templates.h"

#include <windows.h>

#include <string>
#include <vector>

// The template's bytes, DWORD-aligned as the dialog manager requires. style is the dialog's own style.
std::vector<WORD> BuildDialogTemplate(const DialogTemplate& dialogTemplate, DWORD style);

// UTF-8 text as UTF-16.
std::wstring WideText(const char* utf8);
