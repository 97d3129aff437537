/* A dynamically linked C program that does nothing: the floor under the
   figures of the programs that load the shared library. */
int main(void) { return 0; }
