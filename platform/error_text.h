// Text of a system error number.
#pragma once

// Never null; "Unknown error N" for numbers the system does not know.
const char* system_error_text(int error_number);
