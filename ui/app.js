const shell = window.pelloriShell;
const version = shell ? await shell.version().catch(() => '0.2.1') : '0.2.1';
document.getElementById('appVer').textContent = `Pellori ${version}`;
