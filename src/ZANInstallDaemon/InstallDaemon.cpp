int main() { return 0; }  // replaced by the start-up code
