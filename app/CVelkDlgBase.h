#pragma once
// The device event sink lives beside the link that calls it; the window implements it.
#include "link/CVelkDlgBase.h"
