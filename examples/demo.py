"""Demo: runs the most complete path the engine offers so far."""
from vantrel.core import tools
from vantrel import vexceptions

print("vantrel-engine", tools.get_version("vantrel-engine"))
print("exception types:", ", ".join(n for n in dir(vexceptions) if n.endswith("Error")))
print("The compression job entry is not built yet; this demo only checks the installation.")
