// Entry point of the SMS engine; the engine itself lives in the modules.
int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    return 0;
}
