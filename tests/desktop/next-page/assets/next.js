// The page of the "next release" host that the update tests install: it renders at once, so
// the restarted host's smoke check passes and prints its version.
const line = document.createElement('p');
line.textContent = 'the next release';
document.getElementById('root').appendChild(line);
