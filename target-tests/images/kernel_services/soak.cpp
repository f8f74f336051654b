void soak_run(void) {}
