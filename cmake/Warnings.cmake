# Warnings for the project's own code only (imported targets keep their own flags).
set(TESSAN_WARNINGS -Wall -Wextra -Werror=format-security)
