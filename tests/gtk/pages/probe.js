'use strict';

// The window test page: painted in the colour the driver asks for, and every
// click reported through a command its window is granted.
const probe = window.testConfig;
const command = probe.label === 'panel' ? 'status' : 'overlay_rooms';
document.documentElement.style.background = probe.background;
document.body.style.background = probe.background;
document.addEventListener('click', () => { hmShell.invoke(command, {click: true}); });
hmShell.invoke(command, {loaded: true});
