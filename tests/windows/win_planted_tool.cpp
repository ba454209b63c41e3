// Planted as cmd.exe or sc.exe where a search by name would find it first:
// its exit code shows that it ran instead of the system's own tool.
int main()
{
    return 77;
}
