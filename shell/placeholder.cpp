// Defines one function with an empty body, so calling it does nothing.
void vurk_shell_placeholder() {}
