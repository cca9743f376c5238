/*
 * Holds the one settings record, which starts with its declared defaults.
 */
#include "common/settings.h"

Settings settings;
