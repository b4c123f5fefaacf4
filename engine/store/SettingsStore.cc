#include "engine/store/SettingsStore.h"
