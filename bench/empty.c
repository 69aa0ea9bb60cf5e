/* The floor of loading: a shared object with nothing in it but this one symbol. */
int vessa_bench_empty;
